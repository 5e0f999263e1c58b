// Serves Cluster API's custom resource conversion (/convert) over HTTPS on
// one address, with the converters and the scheme Cluster API's core,
// kubeadm bootstrap and kubeadm control plane managers register, and
// nothing else of them: no controllers, no admission webhooks. /healthz
// answers "ok" once it listens.
//
//	conversion-webhook --listen 127.0.0.1:PORT --cert FILE --key FILE --kubeconfig FILE
//
// The kubeconfig is the one the converters read definitions with: turning a
// v1beta2 reference (group and kind) into a v1beta1 one (apiVersion) takes the
// version that the referenced kind's definition labels for the contract, as
// the managers look it up.
package main

import (
	"context"
	"errors"
	"flag"
	"fmt"
	"net"
	"net/http"
	"os"
	"os/signal"
	"sort"
	"strings"
	"sync"
	"syscall"
	"time"

	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/runtime"
	"k8s.io/apimachinery/pkg/runtime/schema"
	"k8s.io/apimachinery/pkg/types"
	k8sversion "k8s.io/apimachinery/pkg/version"
	"k8s.io/client-go/tools/clientcmd"
	"sigs.k8s.io/controller-runtime/pkg/client"
	"sigs.k8s.io/controller-runtime/pkg/webhook/conversion"

	addonsv1beta1 "sigs.k8s.io/cluster-api/api/addons/v1beta1"
	addonsv1 "sigs.k8s.io/cluster-api/api/addons/v1beta2"
	bootstrapv1beta1 "sigs.k8s.io/cluster-api/api/bootstrap/kubeadm/v1beta1"
	bootstrapv1 "sigs.k8s.io/cluster-api/api/bootstrap/kubeadm/v1beta2"
	controlplanev1beta1 "sigs.k8s.io/cluster-api/api/controlplane/kubeadm/v1beta1"
	controlplanev1 "sigs.k8s.io/cluster-api/api/controlplane/kubeadm/v1beta2"
	clusterv1beta1 "sigs.k8s.io/cluster-api/api/core/v1beta1"
	clusterv1 "sigs.k8s.io/cluster-api/api/core/v1beta2"
	ipamv1alpha1 "sigs.k8s.io/cluster-api/api/ipam/v1alpha1"
	ipamv1beta1 "sigs.k8s.io/cluster-api/api/ipam/v1beta1"
	ipamv1 "sigs.k8s.io/cluster-api/api/ipam/v1beta2"
	runtimev1alpha1 "sigs.k8s.io/cluster-api/api/runtime/v1alpha1"
	runtimev1 "sigs.k8s.io/cluster-api/api/runtime/v1beta2"
	bootstrapconversion "sigs.k8s.io/cluster-api/bootstrap/kubeadm/webhooks/conversion"
	controlplaneconversion "sigs.k8s.io/cluster-api/controlplane/kubeadm/webhooks/conversion"
	coreconversion "sigs.k8s.io/cluster-api/core/webhooks/conversion"
	"sigs.k8s.io/cluster-api/util/contract"
)

type converterFor func(*runtime.Scheme) (conversion.Converter, error)

// Every kind Cluster API converts, with its converter.
var converters = map[schema.GroupKind]converterFor{
	{Group: clusterv1.GroupVersion.Group, Kind: "Cluster"}:                          coreconversion.Cluster,
	{Group: clusterv1.GroupVersion.Group, Kind: "ClusterClass"}:                     coreconversion.ClusterClass,
	{Group: clusterv1.GroupVersion.Group, Kind: "Machine"}:                          coreconversion.Machine,
	{Group: clusterv1.GroupVersion.Group, Kind: "MachineSet"}:                       coreconversion.MachineSet,
	{Group: clusterv1.GroupVersion.Group, Kind: "MachineDeployment"}:                coreconversion.MachineDeployment,
	{Group: clusterv1.GroupVersion.Group, Kind: "MachinePool"}:                      coreconversion.MachinePool,
	{Group: clusterv1.GroupVersion.Group, Kind: "MachineHealthCheck"}:               coreconversion.MachineHealthCheck,
	{Group: clusterv1.GroupVersion.Group, Kind: "MachineDrainRule"}:                 coreconversion.MachineDrainRule,
	{Group: addonsv1.GroupVersion.Group, Kind: "ClusterResourceSet"}:                coreconversion.ClusterResourceSet,
	{Group: addonsv1.GroupVersion.Group, Kind: "ClusterResourceSetBinding"}:         coreconversion.ClusterResourceSetBinding,
	{Group: ipamv1.GroupVersion.Group, Kind: "IPAddress"}:                           coreconversion.IPAddress,
	{Group: ipamv1.GroupVersion.Group, Kind: "IPAddressClaim"}:                      coreconversion.IPAddressClaim,
	{Group: runtimev1.GroupVersion.Group, Kind: "ExtensionConfig"}:                  coreconversion.ExtensionConfig,
	{Group: bootstrapv1.GroupVersion.Group, Kind: "KubeadmConfig"}:                  bootstrapconversion.KubeadmConfig,
	{Group: bootstrapv1.GroupVersion.Group, Kind: "KubeadmConfigTemplate"}:          bootstrapconversion.KubeadmConfigTemplate,
	{Group: controlplanev1.GroupVersion.Group, Kind: "KubeadmControlPlane"}:         controlplaneconversion.KubeadmControlPlane,
	{Group: controlplanev1.GroupVersion.Group, Kind: "KubeadmControlPlaneTemplate"}: controlplaneconversion.KubeadmControlPlaneTemplate,
}

func newScheme() (*runtime.Scheme, error) {
	scheme := runtime.NewScheme()
	for _, add := range []func(*runtime.Scheme) error{
		clusterv1beta1.AddToScheme, clusterv1.AddToScheme,
		addonsv1beta1.AddToScheme, addonsv1.AddToScheme,
		ipamv1alpha1.AddToScheme, ipamv1beta1.AddToScheme, ipamv1.AddToScheme,
		runtimev1alpha1.AddToScheme, runtimev1.AddToScheme,
		bootstrapv1beta1.AddToScheme, bootstrapv1.AddToScheme,
		controlplanev1beta1.AddToScheme, controlplanev1.AddToScheme,
	} {
		if err := add(scheme); err != nil {
			return nil, err
		}
	}
	return scheme, nil
}

// contractVersions are the contract labels a definition may carry, newest
// first: the v1beta2 contract accepts providers of the v1beta1 one.
var contractVersions = []string{"v1beta2", "v1beta1"}

// apiVersionOf is the apiVersion a v1beta1 reference to `gk` gets: the
// newest of the versions that the first contract label present on the kind's
// definition lists ("v1beta1_v1beta2").
func apiVersionOf(ctx context.Context, reader client.Reader, gk schema.GroupKind) (string, error) {
	definition := &metav1.PartialObjectMetadata{}
	definition.SetGroupVersionKind(schema.GroupVersionKind{
		Group: "apiextensions.k8s.io", Version: "v1", Kind: "CustomResourceDefinition",
	})
	name := contract.CalculateCRDName(gk.Group, gk.Kind)
	if err := reader.Get(ctx, types.NamespacedName{Name: name}, definition); err != nil {
		return "", fmt.Errorf("failed to get apiVersion for kind %s: reading the definition %s: %w", gk.Kind, name, err)
	}
	for _, c := range contractVersions {
		listed := definition.GetLabels()[clusterv1.GroupVersion.Group+"/"+c]
		if listed == "" {
			continue
		}
		versions := strings.Split(listed, "_")
		sort.Slice(versions, func(i, j int) bool {
			return k8sversion.CompareKubeAwareVersionStrings(versions[i], versions[j]) > 0
		})
		return schema.GroupVersion{Group: gk.Group, Version: versions[0]}.String(), nil
	}
	return "", fmt.Errorf("failed to get apiVersion for kind %s: the definition %s has no contract label for %v",
		gk.Kind, name, contractVersions)
}

func run() error {
	listen := flag.String("listen", "127.0.0.1:9443", "the address to serve on")
	certFile := flag.String("cert", "", "the serving certificate (PEM)")
	keyFile := flag.String("key", "", "its key (PEM)")
	kubeconfig := flag.String("kubeconfig", "", "the kubeconfig that definitions are read with")
	flag.Parse()
	if *certFile == "" || *keyFile == "" || *kubeconfig == "" {
		return errors.New("--cert, --key and --kubeconfig are required")
	}

	restConfig, err := clientcmd.BuildConfigFromFlags("", *kubeconfig)
	if err != nil {
		return fmt.Errorf("loading %s: %w", *kubeconfig, err)
	}
	reader, err := client.New(restConfig, client.Options{})
	if err != nil {
		return fmt.Errorf("making a client: %w", err)
	}
	// A definition's contract labels do not change while a plane runs: each
	// kind's answer is read once (a conversion asks for every reference it
	// converts, and the client's rate limit made each conversion wait).
	var known sync.Map // schema.GroupKind -> string
	getter := func(ctx context.Context, gk schema.GroupKind) (string, error) {
		if v, ok := known.Load(gk); ok {
			return v.(string), nil
		}
		v, err := apiVersionOf(ctx, reader, gk)
		if err == nil {
			known.Store(gk, v)
		}
		return v, err
	}
	coreconversion.SetAPIVersionGetter(getter)
	controlplaneconversion.SetAPIVersionGetter(getter)

	scheme, err := newScheme()
	if err != nil {
		return err
	}
	registry := conversion.NewRegistry()
	for gk, newConverter := range converters {
		converter, err := newConverter(scheme)
		if err != nil {
			return fmt.Errorf("the converter of %s: %w", gk, err)
		}
		if err := registry.RegisterConverter(gk, converter); err != nil {
			return err
		}
	}

	mux := http.NewServeMux()
	mux.Handle("/convert", conversion.NewWebhookHandler(scheme, registry))
	mux.HandleFunc("/healthz", func(w http.ResponseWriter, _ *http.Request) { _, _ = w.Write([]byte("ok")) })
	listener, err := net.Listen("tcp", *listen)
	if err != nil {
		return err
	}
	server := &http.Server{Handler: mux, ReadHeaderTimeout: 10 * time.Second}
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)
	go func() {
		<-stop
		ctx, cancel := context.WithTimeout(context.Background(), 5*time.Second)
		defer cancel()
		_ = server.Shutdown(ctx)
	}()
	if err := server.ServeTLS(listener, *certFile, *keyFile); !errors.Is(err, http.ErrServerClosed) {
		return err
	}
	return nil
}

func main() {
	if err := run(); err != nil {
		fmt.Fprintln(os.Stderr, "conversion-webhook:", err)
		os.Exit(1)
	}
}
